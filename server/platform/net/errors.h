#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace nvr::net {

// The error's message as our texts write it: "connection refused".
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace nvr::net
