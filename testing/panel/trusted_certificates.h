// Test support (tests only): a fixture base whose suite shares one set of
// test certificates, with their CA trusted by this process and by the
// processes it starts.
//
//   class ClientTest : public zarn::testing::TrustedCertificatesTest {
//     void SetUp() override {
//       gateway_ = StandInGateway::Start(certificates_->server_certificate, certificates_->server_key);
//     }
//   };
//
// The certificates are made once per suite; SSL_CERT_FILE names their CA
// from then on, so TLS clients here and in child processes (a built agent)
// accept the test servers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <utility>

#include "base/error.h"
#include "testing/panel/panel_process.h"

namespace zarn::testing {

class TrustedCertificatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<TestCertificates> made = MakeTestCertificates();
    ASSERT_TRUE(made.has_value()) << made.error().message();
    certificates_ = new TestCertificates(std::move(*made));
    setenv("SSL_CERT_FILE", certificates_->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  // Set for the suite's lifetime.
  static inline TestCertificates* certificates_ = nullptr;
};

}  // namespace zarn::testing
