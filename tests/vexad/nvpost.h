// Posts tree events with name-value list arguments, for tests whose own sources cannot
// include libnvpair.h (its include folders clash with the JSON library).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexad::test {

// Posts `name` with the uint64 attributes, then the uint32 ones, in order; the name copy
// and the list are freed by the completion handler, which counts completions.
// Returns ptree_post_event's result (or -1 when the list could not be built).
int postNv(const std::string& name,
           const std::vector<std::pair<std::string, std::uint64_t>>& u64 = {},
           const std::vector<std::pair<std::string, std::uint32_t>>& u32 = {});
// Completions of postNv events since the last reset.
int nvCompletions();
void resetNvCompletions();

}  // namespace vexad::test
