// QvModifyParms: its codec. The codes and the step ids travel as vectors; the values as one
// (code 9603, element) pair each, in order, so that each keeps its own type.
#include "qvapi/modify_parms.h"

#include <strings.h>

#include "record_codec.h"

namespace {

// Carries a set of changes as two parallel lists, where codes gives the kind of each change and
// values holds its element at the same position. add fills both together, encode writes the
// table's fields before the values, and insert rebuilds values by appending in order of arrival.
// The record owns the elements in values and discards them in its destructor. The kKinds table
// serves lookups from keyword to kind and from kind to value type.
Context* make_modify() { return new QvModifyParms(); }

struct RegisterModify {
    RegisterModify() { context_factory()->add_context_allocator(QV_SUBTYPE_MODIFY_PARMS, make_modify); }
} registerModify;

const QvField<QvModifyParms> kModify[] = {
    qf<QvModifyParms>(9601, &QvModifyParms::codes),
    qf<QvModifyParms>(9602, &QvModifyParms::step_ids),
};
const int kModifyValue = 9603;

// More values than this in one request are refused on decoding.
const size_t kMaxValues = 4096;

const struct {
    const char* keyword;
    int kind;
    int type;
} kKinds[] = {
    {"consumableCpus", QV_MODIFY_CONSUMABLE_CPUS, QV_INT64},
    {"consumableMemory", QV_MODIFY_CONSUMABLE_MEMORY, QV_INT64},
    {"wclimit_add", QV_MODIFY_WCLIMIT_ADD, QV_INT64},
    {"class", QV_MODIFY_CLASS, QV_STRING},
    {"account_no", QV_MODIFY_ACCOUNT_NO, QV_STRING},
    {"preemptable", QV_MODIFY_PREEMPTABLE, QV_INTEGER},
    {"sysprio", QV_MODIFY_SYSPRIO, QV_INTEGER},
    {"mv_size", QV_MODIFY_MV_SIZE, QV_INTEGER},
    {"mv_shape", QV_MODIFY_MV_SHAPE, QV_STRING},
    {"mv_connection", QV_MODIFY_MV_CONNECTION, QV_INTEGER},
    {"mv_partition", QV_MODIFY_MV_PARTITION, QV_STRING},
    {"mv_rotate", QV_MODIFY_MV_ROTATE, QV_INTEGER},
    {"mv_requirements", QV_MODIFY_MV_REQUIREMENTS, 0},
    {"resources", QV_MODIFY_RESOURCES, QV_STRING},
    {"node_resources", QV_MODIFY_NODE_RESOURCES, QV_STRING},
    {"cluster_option", QV_MODIFY_CLUSTER_OPTION, QV_STRING},
    {"dstg_resources", QV_MODIFY_DSTG_RESOURCES, 0},
    {"mv_partition_type", QV_MODIFY_MV_PARTITION_TYPE, 0},
    {"mv_user_list", QV_MODIFY_MV_USER_LIST, 0},
    {"startdate", QV_MODIFY_STARTDATE, QV_INTEGER},
    {"wall_clock_limit", QV_MODIFY_WALL_CLOCK_LIMIT, QV_INT64},
};

}  // namespace

// A result of 0 means either that the kind has no row or that its row lists 0, as "dstg_resources"
// does.
int qv_modify_value_type(int kind)
{
    for (const auto& k : kKinds)
        if (k.kind == kind)
            return k.type;
    return 0;
}

// Case is ignored, so "WCLIMIT_ADD" finds the same row as "wclimit_add". A null or unknown keyword
// gives 0.
int qv_modify_kind(const char* keyword)
{
    if (keyword == nullptr)
        return 0;
    for (const auto& k : kKinds)
        if (strcasecmp(k.keyword, keyword) == 0)
            return k.kind;
    return 0;
}

QvModifyParms::~QvModifyParms()
{
    for (Element* e : values)
        Element::discard(e);
    values.clear();
}

// Takes over value, which the destructor later discards. The shared position is the only link
// between a code and its value, so neither list may be changed alone.
void QvModifyParms::add(int code, Element* value)
{
    codes.insert(code);
    values.push_back(value);
}

int QvModifyParms::encode(QvStream& s)
{
    static const char* const where = "virtual int QvModifyParms::encode(QvStream&)";
    if (!CmdParms::encode(s) || !qv_encode_fields(this, "QvModifyParms", kModify, s, where))
        return 0;
    for (Element* v : values) {
        // route takes its argument by reference, so the constant is copied into a local for each
        // pair.
        int c = kModifyValue;
        // A null value fails the whole encode, by which time earlier pairs have already been
        // routed.
        if (v == nullptr || !s.route(c) || !v->route(s))
            return 0;
    }
    return 1;
}

int QvModifyParms::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (code == kModifyValue) {
        // The test comes before the append, so the 4096th value is still taken and the next one
        // gets 0.
        if (values.size() >= kMaxValues)
            return 0;
        values.push_back(e);
        return 1;
    }
    if (qv_find_field(kModify, code) != nullptr) {
        // On a negative result the element is discarded here. The code counts as handled either
        // way, so the result is 1.
        if (qv_insert_fields(this, kModify, code, e) < 0)
            Element::discard(e);
        return 1;
    }
    return CmdParms::insert(code, e);
}

Element* QvModifyParms::fetch(QV_Specification code)
{
    // Code 9603 has no row in kModify, so a fetch of it ends up in CmdParms like any other code
    // the table lacks.
    Element* e = qv_fetch_fields(this, kModify, code);
    return e != nullptr ? e : CmdParms::fetch(code);
}
