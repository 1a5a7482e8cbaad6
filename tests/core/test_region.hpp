// A uniquely named region for one test, removed from the system afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace zelk::testing {

class TestRegionName {
public:
    TestRegionName() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = "/zelk_gtest_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" +
                info->name();
        // Parameterised tests have a "/" in their names; an object name has
        // only its leading one.
        for (size_t i = 1; i < name_.size(); ++i) {
            if (name_[i] == '/') name_[i] = '_';
        }
        ::shm_unlink(name_.c_str());
    }
    ~TestRegionName() { ::shm_unlink(name_.c_str()); }
    const std::string& str() const { return name_; }

private:
    std::string name_;
};

}  // namespace zelk::testing
