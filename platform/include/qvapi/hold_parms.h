// QvHoldParms: a hold or release request (command parameters of command type 2), as the
// schedd sends it to the central manager in ScheddHold (40) and clients will send it.
#ifndef QVAPI_HOLD_PARMS_H
#define QVAPI_HOLD_PARMS_H

#include "qvapi/cmd_parms.h"

enum { QV_SUBTYPE_HOLD_PARMS = 28 };   // 83 is the checkpoint order (CkptParms)

// 0 user hold, 1 system hold, 2 release.
enum QvHoldType { QV_HOLD_USER = 0, QV_HOLD_SYSTEM = 1, QV_HOLD_RELEASE = 2 };

class QvHoldParms : public CmdParms {
public:
    enum { CHECK_WORDS = 4 };
    QvHoldParms() : hold_type(0), command(0), time_stamp(0)
    {
        for (int i = 0; i < CHECK_WORDS; i++)
            check_words[i] = 0;
    }
    int sub_type() const override { return QV_SUBTYPE_HOLD_PARMS; }
    int encode(QvStream& s) override;
    int insert(QV_Specification code, Element* e) override;
    Element* fetch(QV_Specification code) override;
    using Context::fetch;

    // The client's setter: the hold type and copies of the four NULL-terminated arrays (any
    // may be NULL; an array whose first entry is NULL counts as none). 0 when accepted; -1
    // for an unknown hold type or when there is no list at all.
    int setQvHoldParms(int type, char** users_, char** hosts_, char** steps_, char** jobs_);

    int hold_type;            // QvHoldType
    Vector<string> users;
    Vector<string> hosts;
    Vector<string> steps;
    Vector<string> jobs;
    int command;              // the request's command field (58 from the schedd)
    int time_stamp;           // when the request was made
    int check_words[CHECK_WORDS];
};

// The text the check words of a hold request cover (hold type, lists, command, user id and
// name, time stamp), one field per line.
string qv_hold_parms_text(const QvHoldParms& p);

// Fills p's check words: the first 16 bytes of an HMAC-SHA256 over qv_hold_parms_text(p),
// keyed by the file that CHECK_WORD_KEY_FILE names. The key file must be a regular file of
// mode 0600 (no group or other bits); without the keyword, or with a file that cannot be
// used (one log line says why), the words are zero. 1 when the words were computed, 0 when
// they are zero.
int enCryptData(QvHoldParms* p);

#endif
