#pragma once
// Records keep the member order they are declared with, so every reply uses ordered JSON.
#include <nlohmann/json.hpp>

namespace velvio {
using Json = nlohmann::ordered_json;
}
