/*
 * Checks that httpStatusName gives known codes their names and 0 "NONE"; 999 has its own name,
 * while 306, 418 and -1 come back as a prefix followed by the number.
 */
#include <gtest/gtest.h>

#include "native/Util/HttpStatus.h"

TEST(HttpStatusName, NamesKnownCodesAndMarksTheRest)
{
    const struct {
        int status;
        const char* name;
    } cases[] = {{0, "NONE"}, {200, "OK"}, {203, "NON_AUTHORITATIVE_INFO"}, {307, "TEMPORARY_REDIRECT"},
        {403, "FORBIDDEN"}, {407, "PROXY_AUTHREQUIRED"}, {505, "HTTP_VERSION_NOT_SUPPORTED"}, {999, "UNKNOWN"},
        {306, "UKNOWN_306"}, {418, "UKNOWN_418"}, {-1, "UKNOWN_-1"}};
    for (const auto& c : cases)
        EXPECT_EQ(Kelvra::httpStatusName(c.status).toStdString(), c.name) << c.status;
}
