#pragma once
// ErrorWithContext: a failed call of the service client with the operation and resource that
// the data layer names. Text: "{context}: {source}".

#include <string>

#include "orvix-dev/client/errors/sdk_context.h"
#include "orvix-dev/client/errors/sdk_error.h"

namespace orvixfs_core::errors {

struct ErrorWithContext {
  orvix_dev::client::SdkContext context;
  orvix_dev::client::SdkError source;

  [[nodiscard]] std::string display() const;
  // ErrorWithContext { context: SdkContext { … }, source: … }
  [[nodiscard]] std::string debug() const;
  [[nodiscard]] std::string debug_form() const { return debug(); }
};

}  // namespace orvixfs_core::errors
