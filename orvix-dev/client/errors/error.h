#pragma once
// The service client's errors: SdkError (Vcs | Rest), VcsError, RestError, SdkBuildError,
// SdkContext, and the general error they carry.

#include "orvix-dev/client/errors/general_error.h"
#include "orvix-dev/client/errors/http_error.h"
#include "orvix-dev/client/errors/rest_error.h"
#include "orvix-dev/client/errors/sdk_build_error.h"
#include "orvix-dev/client/errors/sdk_context.h"
#include "orvix-dev/client/errors/sdk_error.h"
#include "orvix-dev/client/errors/validation_report.h"
#include "orvix-dev/client/errors/vcs_error.h"
