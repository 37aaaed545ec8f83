#include "orvixfs-core/write_wal.h"

namespace orvixfs_core {

std::string FileWalError::display() const {
    if (const auto* backend = std::get_if<orvix_ll::LlError>(&value_)) {
        return backend->display();
    }
    return std::get<orvix_ll::Fault>(value_).display();
}

std::string FileWalError::debug_form() const {
    if (const auto* backend = std::get_if<orvix_ll::LlError>(&value_)) {
        return "Backend(" + backend->debug() + ")";
    }
    return "Fault(" + std::get<orvix_ll::Fault>(value_).debug() + ")";
}

}  // namespace orvixfs_core
