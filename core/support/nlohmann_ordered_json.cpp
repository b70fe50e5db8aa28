// The members of nlohmann::ordered_json that nlohmann_json.hpp declares
// compiled here (a file of their own, so the two build side by side).

#include "core/support/nlohmann_json.hpp"

LUMIVANE_JSON_INSTANCES(, nlohmann::ordered_map)
