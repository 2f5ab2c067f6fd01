#pragma once
// A writer process killed at random points, round after round: the harness of the crash tests.
// The writer reports each operation over a pipe only after it returned, so the parent knows
// exactly which ones must survive the kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>

namespace varnel::kest::test {

inline uint64_t campaignMix(int64_t i) {
  uint64_t z = static_cast<uint64_t>(i) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The value of operation `i` in the large-value campaigns: 1.5% of them 1 to 4 MB, the rest a few
// bytes. Every byte follows from `i` (its number, then a window of one fixed random text that
// starts where `i` says), so a wrong value is seen.
inline bool campaignValueIsLarge(int64_t i) { return campaignMix(i) % 1000 < 15; }

inline std::string campaignValue(int64_t i) {
  const uint64_t h = campaignMix(i);
  if (!campaignValueIsLarge(i)) return "small " + std::to_string(i);
  static const std::string text = [] {
    std::string t(size_t{8} << 20, ' ');
    uint64_t x = 1;
    for (char& c : t) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>('a' + (x >> 60));
    }
    return t;
  }();
  const size_t size = (size_t{1} << 20) + (h >> 20) % (size_t{3} << 20);
  std::string v = "large " + std::to_string(i) + " ";
  v.append(text, (h >> 40) % (size_t{4} << 20), size - v.size());
  return v;
}

// Where a round kills. By default after a random number of reported operations and a random
// wait. With `afterAck`: once that operation is reported, as soon as `growingFile` grows (the
// next write has begun to reach it; given up after two seconds) and a random wait of at most
// `maxDelayUs` more, which lands the kill inside the write.
struct KillTarget {
  std::optional<int64_t> afterAck;
  std::string growingFile;
  int maxDelayUs = 1;
};

class KillCampaign {
 public:
  static uintmax_t fileSize(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
  }

  // Tells the parent that operation `i` returned.
  using Ack = std::function<void(int64_t i)>;
  // Runs operations from `first` on until it is killed; throws to end the child with an error.
  using Writer = std::function<void(int64_t first, const Ack& ack)>;

  explicit KillCampaign(uint32_t seed, int maxAcks = 25, int maxDelayUs = 300)
      : m_rng(seed), m_maxAcks(maxAcks), m_maxDelayUs(maxDelayUs) {}

  // The rounds to run: VARNEL_KILLS when it is set (the long run, started by hand), else
  // `inSuite`.
  static int rounds(int inSuite) {
    const char* env = std::getenv("VARNEL_KILLS");
    if (env && std::atoi(env) > 0) return std::atoi(env);
    return inSuite;
  }

  using Target = KillTarget;

  // Starts a writer at operation `next` and kills it where `target` says. Returns the last
  // operation it reported (next - 1 when none); a writer that stopped on its own fails the test
  // and gives none.
  std::optional<int64_t> killRound(int64_t next, const Writer& writer, const Target& target = {}) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
      ADD_FAILURE() << "pipe failed";
      return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return std::nullopt;
    }
    if (pid == 0) {
      close(pipeFds[0]);
      try {
        writer(next, [&](int64_t i) {
          if (write(pipeFds[1], &i, sizeof i) != sizeof i) _exit(2);
        });
      } catch (...) {
        _exit(3);
      }
      _exit(4);
    }
    close(pipeFds[1]);
    int64_t lastAcked = next - 1;
    bool childAlive = true;
    auto readAck = [&] {
      int64_t i;
      if (read(pipeFds[0], &i, sizeof i) != sizeof i) return childAlive = false;
      lastAcked = i;
      return true;
    };
    if (target.afterAck) {
      while (lastAcked < *target.afterAck && readAck()) {
      }
      if (childAlive) {
        const uintmax_t before = fileSize(target.growingFile);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (fileSize(target.growingFile) <= before &&
               std::chrono::steady_clock::now() < deadline) {
        }
        usleep(m_rng() % static_cast<uint32_t>(target.maxDelayUs));
      }
    } else {
      const int waitFor = static_cast<int>(m_rng() % static_cast<uint32_t>(m_maxAcks));
      for (int n = 0; n < waitFor && readAck(); ++n) {
      }
      if (childAlive) usleep(m_rng() % static_cast<uint32_t>(m_maxDelayUs));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    while (readAck()) {
    }
    close(pipeFds[0]);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      ADD_FAILURE() << "the writer stopped on its own"
                    << (WIFEXITED(status) ? ", exit code " + std::to_string(WEXITSTATUS(status))
                                          : std::string());
      return std::nullopt;
    }
    ++m_kills;
    return lastAcked;
  }

  int kills() const { return m_kills; }
  std::mt19937& rng() { return m_rng; }

 private:
  std::mt19937 m_rng;
  int m_maxAcks;
  int m_maxDelayUs;
  int m_kills = 0;
};

}  // namespace varnel::kest::test
