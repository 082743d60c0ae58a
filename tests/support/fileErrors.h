// The message of the io::FileError that an action throws, for tests of the
// readers' and writers' refusals.
#pragma once

#include "fileError.h"

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

template <typename Action> std::string fileErrorOf(Action &&action) {
    try {
        action();
    } catch (const saahost::io::FileError &e) {
        return e.message();
    }
    ADD_FAILURE() << "no FileError was thrown";
    return {};
}

}  // namespace testsupport
