// What a user enters in a dialog item, as the host's scene takes it
// (Scene::changeItem): shared by the dialog tests and the fault sweep.
#pragma once

#include "scene/EffectDescription.h"

#include <cstdint>
#include <string>

namespace testsupport {

inline saahost::Setting floatSetting(float value) {
    saahost::Setting setting;
    setting.type = saahost::ValueType::Float;
    setting.number = value;
    return setting;
}

inline saahost::Setting stateSetting(int16_t value) {
    saahost::Setting setting;
    setting.type = saahost::ValueType::State;
    setting.state = value;
    return setting;
}

inline saahost::Setting textSetting(const std::string &value) {
    saahost::Setting setting;
    setting.type = saahost::ValueType::String;
    setting.text = value;
    return setting;
}

}  // namespace testsupport
