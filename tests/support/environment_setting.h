// One environment variable set (or unset, with a null value) for the life
// of the owner, then restored: the programs a test starts inherit it.
#pragma once

#include "platform/platform.h"

#include <memory>
#include <string>

namespace tarvo::testing_support {

class EnvironmentSetting {
public:
    EnvironmentSetting(const char* name, const char* value) : name_(name)
    {
        const std::string text = value != nullptr ? value : "";
        before_ = replaceEnvironmentVariable(name, value != nullptr ? &text : nullptr);
    }
    ~EnvironmentSetting() { replaceEnvironmentVariable(name_.c_str(), before_.get()); }
    EnvironmentSetting(const EnvironmentSetting&) = delete;
    EnvironmentSetting& operator=(const EnvironmentSetting&) = delete;

private:
    std::string name_;
    std::unique_ptr<std::string> before_;
};

}  // namespace tarvo::testing_support
