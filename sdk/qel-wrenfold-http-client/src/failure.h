#pragma once

// What this package does with an exception that reaches a place it must not cross: the top of a
// detached coroutine (the run loop drops it silently, and whoever waits for the coroutine would
// wait for good) or a C library's callback. Cancellation is the run time's way of ending a wait
// nobody needs any more; anything else is a fault: it is logged and becomes an I/O failure of the
// operation.

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "qel_wrenfold_types/tracing.h"

namespace qel_wrenfold_http_client::failure {

/** Whether `error` says the connection was cut: it ended without TLS's closing alert, or plainly. */
inline bool is_cut(const std::error_code& error) {
    return error == std::error_code(boost::asio::error::make_error_code(boost::asio::error::eof)) ||
           error ==
               std::error_code(boost::asio::ssl::error::make_error_code(boost::asio::ssl::error::stream_truncated));
}

/** Whether `error` says the peer ended the connection: cut (see above), reset, or closed under a write. */
inline bool ends_connection(const std::error_code& error) {
    return is_cut(error) || error == std::errc::connection_reset || error == std::errc::broken_pipe;
}

/** Whether `error` is the cancellation that unwinds a waiting coroutine. */
inline bool is_cancellation(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

/**
 * The error code `what` fails with when `error` ended it: operation_aborted for a cancellation;
 * for anything else an I/O error, after an error event under `target` that names the exception.
 */
inline std::error_code classify_exception(const char* target, std::string_view what,
                                          const std::exception_ptr& error) noexcept {
    if (is_cancellation(error)) return boost::asio::error::make_error_code(boost::asio::error::operation_aborted);
    try {
        std::string detail = "unknown exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            detail = e.what();
        } catch (...) {
        }
        QEL_ERROR(target, std::string(what) + " failed unexpectedly", qel_wrenfold_types::tracing::text("err", detail));
    } catch (...) {
        // Not even the report could be made (no memory): the failure itself still counts.
    }
    return std::make_error_code(std::errc::io_error);
}

}  // namespace qel_wrenfold_http_client::failure
