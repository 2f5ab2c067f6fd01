/*
 * Reads the type out of a candidate line field by field and uses it to copy an SDP text line by
 * line without the candidate attributes that are not relay.
 */
#include "calls/relay_candidates.h"

namespace varnel::calls {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view candidateType(std::string_view line) {
  // The fields are separated by blanks; "typ" is followed by the type.
  size_t pos = 0;
  bool typeNext = false;
  while (pos < line.size()) {
    while (pos < line.size() && isSpace(line[pos])) ++pos;
    size_t end = pos;
    while (end < line.size() && !isSpace(line[end]) && line[end] != '\r' && line[end] != '\n') {
      ++end;
    }
    // A line break ends the scan here; "typ" with nothing after it therefore gives an empty type,
    // which counts as not relay.
    if (end == pos) break;
    const std::string_view field = line.substr(pos, end - pos);
    if (typeNext) return field;
    typeNext = field == "typ";
    pos = end;
  }
  return {};
}

bool isRelayCandidate(std::string_view line) { return candidateType(line) == "relay"; }

std::string withoutNonRelayCandidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    // The "\n" stays with its line, so kept lines come out byte for byte.
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    const std::string_view line = sdp.substr(start, end - start);
    start = end;
    if (line.substr(0, 12) == "a=candidate:" && !isRelayCandidate(line)) continue;
    out.append(line);
  }
  return out;
}

}  // namespace varnel::calls
