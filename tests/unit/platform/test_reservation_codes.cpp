// The reservation codes as the clients read them: the numbering of the reservation listing
// (owning group 3809 to partition name 3819) and the duration, kept in seconds in the
// reservation record, given in minutes by qv_get_data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "context.h"
#include "element.h"
#include "qvapi/api.h"
#include "qvapi/spec_codes.h"

namespace {

// A reservation record as the schedd keeps it: 90 minutes, owned by group "staff".
struct ReservationRecord : Context {
    const char* type_name() const override { return "Reservation"; }
    using Element::type_name;
    Element* fetch(QV_Specification code) override
    {
        switch (code) {
        case QV_RES_DURATION: return Element::allocate_int(5400);
        case QV_RES_GROUP: return Element::allocate_string(string("staff"));
        default: return nullptr;
        }
    }
    using Context::fetch;
};

TEST(ReservationCodes, ListingNumberingAndDurationInMinutes)
{
    struct Row {
        int code;
        const char* name;
    } rows[] = {
        {3809, "QV_RES_GROUP"},       {3810, "QV_RES_CREATE_TIME"},  {3811, "QV_RES_MODIFIED_BY"},
        {3812, "QV_RES_MODIFY_TIME"}, {3813, "QV_RES_USERS"},        {3814, "QV_RES_GROUPS"},
        {3815, "QV_RES_COMPUTE_NODES"}, {3816, "QV_RES_CONNECTION"}, {3817, "QV_RES_SHAPE"},
        {3818, "QV_RES_BASE_PARTITIONS"}, {3819, "QV_RES_PARTITION_NAME"},
    };
    for (const Row& r : rows)
        EXPECT_STREQ(specification_name(static_cast<QV_Specification>(r.code)), r.name) << r.code;

    ReservationRecord* res = new ReservationRecord;
    int minutes = -1;
    ASSERT_EQ(qv_get_data(res, QV_RES_DURATION, &minutes), 0);
    EXPECT_EQ(minutes, 90);
    char* group = nullptr;
    ASSERT_EQ(qv_get_data(res, 3809, &group), 0);
    EXPECT_STREQ(group, "staff");
    free(group);
    delete res;
}

}  // namespace
