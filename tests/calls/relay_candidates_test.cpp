// The relay-only rule on candidate lines and on the candidate attributes of a description.
#include "calls/relay_candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::calls {
namespace {

// Each row checks two functions: candidateType must give the word after "typ", and
// isRelayCandidate must hold when that whole word is relay. The fifth row has an "a=" prefix and a
// trailing \r, and its type must still be "relay", not "relay\r". In the eighth, relay stands
// without "typ" before it and counts for nothing.
TEST(RelayCandidates, OnlyRelayLinesPass) {
  struct Case {
    const char* line;
    const char* type;
    bool relay;
  };
  const std::vector<Case> cases = {
      {"candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0", "host", false},
      {"candidate:2 1 udp 1686052607 203.0.113.7 40000 typ srflx raddr 192.168.1.20 rport 54321",
       "srflx", false},
      {"candidate:3 1 tcp 1518280447 192.168.1.20 9 typ prflx tcptype active", "prflx", false},
      {"candidate:4 1 udp 16777215 198.51.100.3 3478 typ relay raddr 203.0.113.7 rport 40000",
       "relay", true},
      {"a=candidate:5 1 udp 16777215 198.51.100.3 3478 typ relay\r", "relay", true},
      // A type that only starts like relay, a "typ" without a value, no "typ" at all.
      {"candidate:6 1 udp 1 10.0.0.1 9 typ relayx", "relayx", false},
      {"candidate:7 1 udp 1 10.0.0.1 9 typ", "", false},
      {"candidate:8 1 udp 1 relay 9", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ carries on after a failure, so the trace tells which row failed.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(candidateType(c.line), c.type);
    EXPECT_EQ(isRelayCandidate(c.line), c.relay);
  }
}

TEST(RelayCandidates, DescriptionKeepsEverythingButOtherCandidates) {
  const std::string sdp =
      "v=0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host\r\n"
      "a=candidate:4 1 udp 16777215 198.51.100.3 3478 typ relay\r\n"
      "a=candidate:2 1 udp 1686052607 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0\r\n"
      "a=mid:0\r\n"
      "a=candidate:9 1 udp 2122260223 192.168.1.20 54322 typ host";
  // A dropped line takes its line end with it. The last candidate has none, so the result ends
  // with the \r\n of a=mid:0.
  EXPECT_EQ(withoutNonRelayCandidates(sdp),
            "v=0\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
            "a=candidate:4 1 udp 16777215 198.51.100.3 3478 typ relay\r\n"
            "a=mid:0\r\n");
  // Text without candidate lines comes back unchanged, with no line end added.
  EXPECT_EQ(withoutNonRelayCandidates("fake-sdp:x"), "fake-sdp:x");
}

}  // namespace
}  // namespace varnel::calls
