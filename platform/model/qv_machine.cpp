// QvMachine's codec, defaults and routing filter.
#include "qv_machine.h"

#include "qvapi/thread.h"
#include "record_codec.h"
#include "transaction.h"

namespace {

// Describes a machine by one table of codes and members, and builds its codec, its defaults and
// its generic storing on that table. encode writes either the whole table or the name alone,
// depending on the stream's flag. append adds to three of the lists and stores other codes as
// single fields. init fills a machine from the shared default_values record, and enableRoute
// leaves the routing decision to the current thread's transaction when there is one.
typedef QvField<QvMachine> F;
// A field needs a row here to be encoded and fetched, and also for init to copy its default.
// Lookups go by code, not by position, which is why 811 can stand ahead of 801.
const F kFields[] = {
    qf<QvMachine>(811, &QvMachine::name),
    qf<QvMachine>(801, &QvMachine::architecture),
    qf<QvMachine>(802, &QvMachine::cpus),
    qf<QvMachine>(803, &QvMachine::custom_metric),
    qf<QvMachine>(804, &QvMachine::disk),
    qf<QvMachine>(805, &QvMachine::free_real_memory),
    qf<QvMachine>(806, &QvMachine::large_page_size),
    qf<QvMachine>(807, &QvMachine::large_page_count),
    qf<QvMachine>(808, &QvMachine::large_page_free),
    qf<QvMachine>(809, &QvMachine::large_page_real_memory),
    qf<QvMachine>(810, &QvMachine::total_real_memory),
    qf<QvMachine>(812, &QvMachine::load_average),
    qf<QvMachine>(813, &QvMachine::machine_speed),
    qf<QvMachine>(814, &QvMachine::master_node_exclusive),
    qf<QvMachine>(815, &QvMachine::opsys),
    qf<QvMachine>(816, &QvMachine::mach_operating_system),
    qf<QvMachine>(817, &QvMachine::pages_freed),
    qf<QvMachine>(818, &QvMachine::pages_paged_in),
    qf<QvMachine>(819, &QvMachine::pages_paged_out),
    qf<QvMachine>(820, &QvMachine::pages_scanned),
    qf<QvMachine>(821, &QvMachine::real_memory),
    qf<QvMachine>(822, &QvMachine::subnet),
    qf<QvMachine>(823, &QvMachine::swap_space),
    qf<QvMachine>(824, &QvMachine::startd_configtime),
    qf<QvMachine>(825, &QvMachine::startd_microsec_time),
    qf<QvMachine>(826, &QvMachine::startd_enteredstate),
    qf<QvMachine>(827, &QvMachine::startd_running),
    qf<QvMachine>(828, &QvMachine::startd_state),
    qf<QvMachine>(829, &QvMachine::startd_qvversion),
    qf<QvMachine>(830, &QvMachine::startd_ckptversion),
    qf<QvMachine>(831, &QvMachine::keyboard_idle),
    qf<QvMachine>(832, &QvMachine::tmp),
    qf<QvMachine>(833, &QvMachine::hierarchical_level_delay, 180),
    qf<QvMachine>(834, &QvMachine::feature_list),
    qf<QvMachine>(835, &QvMachine::pool_list),
    qf<QvMachine>(836, &QvMachine::step_list),
    qf<QvMachine>(837, &QvMachine::reservation_list),
    qf<QvMachine>(838, &QvMachine::schedd_host),
    qf<QvMachine>(839, &QvMachine::schedd_running),
    qf<QvMachine>(840, &QvMachine::schedd_state),
    qf<QvMachine>(841, &QvMachine::total_jobs),
    qf<QvMachine>(842, &QvMachine::idle_jobs),
    qf<QvMachine>(843, &QvMachine::running_jobs),
    qf<QvMachine>(844, &QvMachine::held_jobs),
    qf<QvMachine>(845, &QvMachine::max_starters),
    qf<QvMachine>(846, &QvMachine::central_manager),
    qf<QvMachine>(847, &QvMachine::startd_runs_here),
    qf<QvMachine>(848, &QvMachine::address),
    qf<QvMachine>(849, &QvMachine::class_list),
    qf<QvMachine>(850, &QvMachine::class_slots),
    qf<QvMachine>(851, &QvMachine::adapter_list),
    qf<QvMachine>(852, &QvMachine::schedd_run_state),
    qf<QvMachine>(853, &QvMachine::schedd_completed_steps),
    qf<QvMachine>(854, &QvMachine::schedd_notrun_steps),
    qf<QvMachine>(855, &QvMachine::schedd_pending_steps),
    qf<QvMachine>(856, &QvMachine::schedd_remove_pending_steps),
    qf<QvMachine>(857, &QvMachine::schedd_removed_steps),
    qf<QvMachine>(858, &QvMachine::schedd_starting_steps),
    qf<QvMachine>(859, &QvMachine::schedd_unexpanded_steps),
};

// Shared by both branches of encode, so each passes the same location text.
const char* const kWhere = "virtual int QvMachine::encode(QvStream&)";

}  // namespace

// Overwrites the caller's string instead of appending to it, and returns that same string so that
// the call can be used inside an expression.
string& QvMachine::to_string(string& s)
{
    s = name;
    return s;
}

// The short form uses code 811, the same one the table gives to name, so the name has one code in
// both forms.
int QvMachine::encode(QvStream& s)
{
    // A stream that no transaction has given a direction carries the machine's name only.
    if (s.route_flag == 0)
        return qv_route_element(s, 811, Element::allocate_string(name), kWhere);
    return qv_encode_fields(this, "QvMachine", kFields, s, kWhere);
}

int QvMachine::decode(QV_Specification code, QvStream& s) { return Context::decode(code, s); }

Element* QvMachine::fetch(QV_Specification code) { return qv_fetch_fields(this, kFields, code); }

int QvMachine::insert(QV_Specification code, Element* e) { return qv_insert_known_fields(this, kFields, code, e); }
int QvMachine::decode_field(QV_Specification code, QvStream& s) { return qv_decode_fields(this, kFields, code, s); }

// Stores e in the member that code selects. A code without a row gives 0 and leaves e untouched.
int QvMachine::do_insert(QV_Specification code, Element* e)
{
    const F* f = qv_find_field(kFields, code);
    return f != nullptr ? qv_store_field(this, *f, e) : 0;
}

int QvMachine::append(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    // The three list codes add e to their list and report 1. Other codes go to do_insert, whose
    // result is 0 when the table has no such code.
    switch (code) {
    case QV_MACHINE_FEATURE_LIST: append_feature_list(e); return 1;
    case QV_MACHINE_POOL_LIST: append_pool_list(e); return 1;
    case QV_MACHINE_STEP_LIST: append_step_list(e); return 1;
    default: return do_insert(code, e);
    }
}

// The fast form of a machine is its key alone (written by the list that holds it).
int QvMachine::routeFastPath(QvStream&) { return 1; }

void QvMachine::init(const string& n)
{
    // The second test keeps the defaults record from copying onto itself when init is called on
    // it. Without a defaults record, only the name is set.
    if (default_values != nullptr && default_values != this) {
        QvMachine* d = default_values;
        for (const F& f : kFields) {
            // The name is skipped because it identifies one machine and comes from n after the
            // loop, whether or not defaults were copied.
            if (f.code == 811)
                continue;
            // Each value travels as a temporary element that this loop discards after storing it.
            // If default_values has cpus at 1, the row for 802 fetches an element for that 1 and
            // stores it in this machine's cpus.
            Element* e = qv_fetch_field(d, f);
            qv_store_field(this, f, e);
            Element::discard(e);
        }
    }
    name = n;
}

// Sets just these two fields and leaves the others as they are. When called on the default_values
// record, it supplies the values that init later copies into other machines.
void QvMachine::init_default()
{
    cpus = 1;
    max_starters = 1;
}

int QvMachine::enableRoute()
{
    // Routing is allowed with 1 when there is no origin thread, no current thread or no
    // transaction. The pointers are tested in this order because each is reached through the one
    // before.
    if (Thread::origin_thread == nullptr)
        return 1;
    Thread* t = Thread::origin_thread->current();
    if (t == nullptr || t->transaction == nullptr)
        return 1;
    // The machine passes itself, so the transaction can answer for this particular object.
    return t->transaction->enableRoute(this);
}
