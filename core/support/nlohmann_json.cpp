// The members of nlohmann::json that nlohmann_json.hpp declares compiled here.

#include "core/support/nlohmann_json.hpp"

LUMIVANE_JSON_INSTANCES(, std::map)
