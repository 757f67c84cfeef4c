// ConfigContext: a named stanza of the configuration. The base of every configuration record
// (QvConfig, Machine, QvMachine, clusters, classes, users, groups).
#ifndef QV_CONFIG_CONFIG_CONTEXT_H
#define QV_CONFIG_CONFIG_CONTEXT_H

#include <cassert>
#include <cstdlib>
#include <cstdio>

#include "context.h"

class ConfigContext : public Context {
public:
    ConfigContext() {}
    ~ConfigContext() override {}

    // A bare stanza is not encoded.
    int encode(QvStream&) override { return 0; }
    Element* fetch(QV_Specification) override { return nullptr; }
    Element* fetch(const char* n) override { return Context::fetch(n); }
    // A bare stanza takes no element (the caller keeps it).
    int insert(QV_Specification, Element*) override { return 0; }
    int do_insert(QV_Specification, Element*) override { return 1; }
    void do_init() override {}
    int fetch_reference(NameRef*) override { return 0; }

    virtual int append(QV_Specification, Element*) { return 0; }
    virtual void init(const string& n) { name = n; }
    virtual int verify() { return 0; }
    // A stanza class whose defaults can be initialised overrides this.
    virtual void init_default()
    {
        // The process stops as a failed assertion does, naming the function, whatever the
        // build's NDEBUG setting.
        fprintf(stderr, "%s:%d: %s: Assertion `0' failed.\n", __FILE__, __LINE__,
                "virtual void ConfigContext::init_default()");
        fflush(stderr);
        abort();
    }
    virtual int default_is_initialized() { return 0; }
    virtual string getMyName() { return name; }
    // A new string Element holding the name; the caller deallocates it.
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    string name;   // the stanza's name
};

#endif
