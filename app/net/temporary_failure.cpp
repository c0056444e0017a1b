/*
 * Sorts a captured exception into temporary or final by rethrowing it and matching its type.
 */
#include "net/temporary_failure.h"

#include "api/api_exception.h"
#include "base/pending.h"
#include "net/send_errors.h"
#include "sync/sync.h"

namespace doz {

bool temporarySendFailure(const std::exception_ptr &failure)
{
    // Rethrowing a null exception_ptr is undefined, so this check must come first.
    if (!failure)
        return false;
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException &e) {
        const int s = e.status;
        // 503 and 522 count as temporary; 500 and 429 do not.
        return s == 0 || s == 502 || s == 503 || s == 504 || (s >= 520 && s <= 527);
    } catch (const SendRetryExpired &) {
        return true;
    } catch (const TransportError &) {
        return true;
    } catch (const SyncTimedOut &) {
        return true;
    } catch (const WaitTimedOut &) {
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace doz
