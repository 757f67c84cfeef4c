// QvHoldParms: its codec and its check words.
#include "qvapi/hold_parms.h"

#include <initializer_list>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "qvapi/cancel_parms.h"
#include "qvapi/config_reader.h"
#include "record_codec.h"
#include "../security/openssl_api.h"

namespace {

Context* make_hold() { return new QvHoldParms(); }

// The constructor of this file-level object runs at start-up, so make_hold is registered before a
// stream can ask the factory for this subtype.
struct RegisterHold {
    RegisterHold() { context_factory()->add_context_allocator(QV_SUBTYPE_HOLD_PARMS, make_hold); }
} registerHold;

// One table drives encode, insert and fetch, so a row added here reaches all three.
// qv_hold_parms_text names its members by hand, so a new field enters the check words only when it
// is added there too.
const QvField<QvHoldParms> kHold[] = {
    qf<QvHoldParms>(9301, &QvHoldParms::hold_type),
    qf<QvHoldParms>(9302, &QvHoldParms::users),
    qf<QvHoldParms>(9303, &QvHoldParms::hosts),
    qf<QvHoldParms>(9304, &QvHoldParms::steps),
    qf<QvHoldParms>(9305, &QvHoldParms::jobs),
    qf<QvHoldParms>(9306, &QvHoldParms::command),
    qf<QvHoldParms>(9307, &QvHoldParms::time_stamp),
};
// Kept out of kHold because check_words is a fixed array, which has to be turned into a
// Vector<int> on the way out and back on the way in.
const int kHoldCheckWords = 9308;

// Largest key file read.
const long kMaxKey = 4096;

}  // namespace

int QvHoldParms::encode(QvStream& s)
{
    static const char* const where = "virtual int QvHoldParms::encode(QvStream&)";
    if (!CmdParms::encode(s) || !qv_encode_fields(this, "QvHoldParms", kHold, s, where))
        return 0;
    Vector<int> words;
    for (int i = 0; i < CHECK_WORDS; i++)
        words.insert(check_words[i]);
    return qv_route_element(s, kHoldCheckWords, Element::allocate_int_vector(words), where);
}

// Codes are tried in order: the check words, the table, then the CmdParms base. A table code
// counts as handled even when storing it fails: the element is discarded and 1 is returned.
int QvHoldParms::insert(QV_Specification code, Element* e)
{
    if (e == nullptr)
        return 0;
    if (code == kHoldCheckWords) {
        Vector<int> words;
        e->to_vector(words);
        Element::discard(e);
        // The array has a fixed length whatever arrives: missing words become 0 and surplus ones
        // are ignored.
        for (int i = 0; i < CHECK_WORDS; i++)
            check_words[i] = i < words.size() ? words[i] : 0;
        return 1;
    }
    if (qv_find_field(kHold, code) != nullptr) {
        if (qv_insert_fields(this, kHold, code, e) < 0)
            Element::discard(e);
        return 1;
    }
    return CmdParms::insert(code, e);
}

Element* QvHoldParms::fetch(QV_Specification code)
{
    if (code == kHoldCheckWords) {
        Vector<int> words;
        for (int i = 0; i < CHECK_WORDS; i++)
            words.insert(check_words[i]);
        return Element::allocate_int_vector(words);
    }
    Element* e = qv_fetch_fields(this, kHold, code);
    return e != nullptr ? e : CmdParms::fetch(code);
}

// Both checks come before the first assignment, so a return of -1 leaves the object as it was.
int QvHoldParms::setQvHoldParms(int type, char** users_, char** hosts_, char** steps_, char** jobs_)
{
    if (type != QV_HOLD_USER && type != QV_HOLD_SYSTEM && type != QV_HOLD_RELEASE)
        return -1;
    // A list is empty when its pointer is null or its first entry is. With users_ null, hosts_
    // holding just a null and steps_ starting with a name, none turns false at steps_ and the call
    // goes on.
    bool none = true;
    for (char** a : {users_, hosts_, steps_, jobs_})
        none = none && (a == nullptr || a[0] == nullptr);
    if (none)
        return -1;
    hold_type = type;
    qv_copy_string_array(users_, users);
    qv_copy_string_array(hosts_, hosts);
    qv_copy_string_array(steps_, steps);
    qv_copy_string_array(jobs_, jobs);
    return 0;
}

// Builds the exact bytes that enCryptData hashes, so a change of order, label or separator changes
// the check words. An empty list still writes its label: type 1 with users a and b and nothing
// else listed starts "type 1", "users a b", "hosts", "steps", "jobs", each on its own line.
string qv_hold_parms_text(const QvHoldParms& p)
{
    string t = string::format("type %d\n", p.hold_type);
    const Vector<string>* lists[] = {&p.users, &p.hosts, &p.steps, &p.jobs};
    const char* names[] = {"users", "hosts", "steps", "jobs"};
    for (int k = 0; k < 4; k++) {
        t += string(names[k]);
        for (int i = 0; i < lists[k]->size(); i++)
            t += string(" ") + (*lists[k])[i];
        t += string("\n");
    }
    t += string::format("command %d\nuid %d\nuser ", p.command, p.uid) + p.user_name +
         string::format("\ntime %d\n", p.time_stamp);
    return t;
}

namespace {

// The key of the check words: the file's bytes, or empty with the reason logged.
bool read_key(std::string& key)
{
    string path = ConfigReader::process().get("CHECK_WORD_KEY_FILE", "");
    // With no key file configured the function returns false without a log line; the failures
    // below do log.
    if (path.empty())
        return false;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "enCryptData: Cannot open CHECK_WORD_KEY_FILE %s: %s. Check words are zero.\n",
                 path.data(), strerror(errno));
        return false;
    }
    struct stat st;
    // fstat looks at the open descriptor, not the path, so the tests apply to the very file that
    // is read. The mask 077 picks the group and other bits: 0600 & 077 is 0 and passes, 0640 & 077
    // is 040 and fails.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_size > 0 &&
              st.st_size <= kMaxKey;
    if (!ok) {
        dprintfx(D_ALWAYS,
                 "enCryptData: CHECK_WORD_KEY_FILE %s is not a regular file of mode 0600 holding 1 to %ld "
                 "bytes. Check words are zero.\n",
                 path.data(), kMaxKey);
        close(fd);
        return false;
    }
    key.resize(static_cast<size_t>(st.st_size));
    ssize_t n = read(fd, &key[0], key.size());
    close(fd);
    // A short read is a failure too, and the key is emptied so that no caller works with part of
    // it.
    if (n != static_cast<ssize_t>(key.size())) {
        dprintfx(D_ALWAYS, "enCryptData: Cannot read CHECK_WORD_KEY_FILE %s. Check words are zero.\n", path.data());
        key.clear();
        return false;
    }
    return true;
}

}  // namespace

// Returns 1 when the words were computed and 0 otherwise. The text is taken from the members as
// they stand now, so they must have their final values before the call.
int enCryptData(QvHoldParms* p)
{
    if (p == nullptr)
        return 0;
    // Cleared first, so that each early return below leaves zeros and not the words of an earlier
    // call.
    for (int i = 0; i < QvHoldParms::CHECK_WORDS; i++)
        p->check_words[i] = 0;
    std::string key;
    if (!read_key(key))
        return 0;
    string why;
    const QvOpenssl* o = qv_openssl(why);
    if (o == nullptr) {
        dprintfx(D_ALWAYS, "enCryptData: %s. Check words are zero.\n", why.data());
        return 0;
    }
    string text = qv_hold_parms_text(*p);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (o->HMAC(o->EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(text.data()), text.length(), mac, &len) == nullptr ||
        len < 16)
        return 0;
    for (int i = 0; i < QvHoldParms::CHECK_WORDS; i++) {
        // Word i is built from bytes 4i to 4i+3, highest byte first, which gives the same number
        // on any byte order: 01 02 03 04 becomes 0x01020304. The first byte is cast to unsigned
        // because a value of 0x80 or more shifted by 24 does not fit a signed int.
        unsigned int w = (static_cast<unsigned int>(mac[4 * i]) << 24) | (mac[4 * i + 1] << 16) |
                         (mac[4 * i + 2] << 8) | mac[4 * i + 3];
        p->check_words[i] = static_cast<int>(w);
    }
    return 1;
}
