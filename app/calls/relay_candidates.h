#pragma once
// Calls go through the relay only: a candidate of any other type (host, server-reflexive,
// peer-reflexive) would hand the peer this device's addresses or let media bypass the relay,
// whatever the platform's own transport policy does. These checks run on every candidate line
// and on the candidate lines of a remote description before the peer connection sees them.
#include <string>
#include <string_view>

namespace varnel::calls {

// The candidate's type from its "typ" field; empty when the line has none.
std::string_view candidateType(std::string_view candidateLine);
// A candidate line ("candidate:..." with or without the "a=" of an SDP attribute) whose type is
// relay. A line without a readable type is not one.
bool isRelayCandidate(std::string_view candidateLine);
// The description without its candidate attributes of other types; all else as it stands.
std::string withoutNonRelayCandidates(std::string_view sdp);

}  // namespace varnel::calls
