/*
 * Maps each retry class to its fixed text; a value outside the enum reads as "fatal".
 */
#include "orvixfs-core/errors/error_class.h"

namespace orvixfs_core::errors {

std::string_view error_class_name(ErrorClass c) {
  switch (c) {
    case ErrorClass::Transient: return "transient";
    case ErrorClass::BadInput: return "bad-input";
    case ErrorClass::Fatal: return "fatal";
  }
  return "fatal";
}

}  // namespace orvixfs_core::errors
