#include "native/Util/HttpStatus.h"

namespace Kelvra {

int httpStatusCode(int status)
{
    const bool known = status == 0 || status == 100 || status == 101 || (status >= 200 && status <= 206)
        || (status >= 300 && status <= 305) || status == 307 || (status >= 400 && status <= 417)
        || (status >= 500 && status <= 505);
    return known ? status : 999;
}

} // namespace Kelvra
