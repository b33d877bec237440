// The fixture of the tests that list a media server through the exports:
// the counting host transport installed, one server in the registry whose
// ContentDirectory the test answers, and the listing settings at their
// defaults before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "frame/transport.h"
#include "host_transport.h"
#include "lqdmc.h"

class listing_fixture : public ::testing::Test {
 protected:
  listing_fixture(std::string udn, std::string location, std::string control)
      : udn_(std::move(udn)), location_(std::move(location)), control_(std::move(control)) {}

  // How the server answers a request; false leaves it to the transport.
  virtual bool answer(const host_request &r, host_answer *a) = 0;

  void SetUp() override {
    lqdmc_init();
    lqdmc_io_override_clear();
    io_ = h_.io();
    lqdmc_set_io(&io_);
    lqdmc_devices_clear();
    lqdmc_cache_clear();
    defaults();
    h_.on_request([this](const host_request &r, host_answer *a) { return answer(r, a); });
    ASSERT_EQ(host_add_server(h_, udn_, location_, control_), 0) << lqdmc_last_error();
    h_.forget_requests();
  }
  void TearDown() override {
    lqdmc_set_io(nullptr);
    lqdmc_devices_clear();
    lqdmc_cache_clear();
    defaults();
    EXPECT_TRUE(h_.all_released_once()) << h_.account();
    EXPECT_EQ(h_.dirty_calls(), 0u);
  }
  static void defaults() {
    lqdmc_config("browse_page", "256");
    lqdmc_config("browse_max_items", "100000");
    lqdmc_config("browse_cache_ms", "30000");
  }

  std::string udn_, location_, control_;
  host_transport h_;
  velkor_io io_{};
};
