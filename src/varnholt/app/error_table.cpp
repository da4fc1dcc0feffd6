#include "varnholt/app/error_table.h"

#include <thrift/TApplicationException.h>

#include "Errors_types.h"
#include "varnholt/common/cli_app_util.h"
#include "varnholt/common/command_context.h"
#include "varnholt/service/network_errors.h"

namespace varnholt {

using evernote::edam::EDAMErrorCode;
using evernote::edam::EDAMSystemException;

std::vector<ErrorRecord> map_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ProgramTerminatedError& e) {
    return {{LogLevel::CRITICAL, e.what()}};
  } catch (const SslError& e) {
    return {{LogLevel::CRITICAL, std::string("SSL error: ") + e.what()},
            {LogLevel::CRITICAL, "To debug this problem, run 'varnholt -v manage ping'"}};
  } catch (const EDAMSystemException& e) {
    if (e.errorCode == EDAMErrorCode::RATE_LIMIT_REACHED) {
      return {{LogLevel::CRITICAL, "Rate limit reached. Restart program in " + get_time_txt(e.rateLimitDuration) + "."}};
    }
    return {{LogLevel::ERROR, "Evernote server error", true}};
  } catch (const apache::thrift::TApplicationException& e) {
    return {{LogLevel::ERROR, std::string("Thrift exception: ") + e.what(), true}};
  } catch (...) {
    return {{LogLevel::ERROR, "Unknown exception", true}};
  }
}

bool is_stop_request(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const StopRequestedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace varnholt
