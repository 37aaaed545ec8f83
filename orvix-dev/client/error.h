#pragma once
// The service client's errors: SdkError (Vcs | Rest), VcsError, RestError, SdkBuildError,
// SdkContext, and the general error they carry.

#include "orvix-dev/client/general_error.h"
#include "orvix-dev/client/http_error.h"
#include "orvix-dev/client/rest_error.h"
#include "orvix-dev/client/sdk_build_error.h"
#include "orvix-dev/client/sdk_context.h"
#include "orvix-dev/client/sdk_error.h"
#include "orvix-dev/client/validation_report.h"
#include "orvix-dev/client/vcs_error.h"
