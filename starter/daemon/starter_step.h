// StarterStep: the starter's step record. The starter installs its factory, so every step it
// decodes is one of these. The step sent in reply to the starter's own SendJobStep request is
// taken as the startd sent it; any other step is checked as the library checks steps.
#ifndef QV_STARTER_STARTER_STEP_H
#define QV_STARTER_STARTER_STEP_H

#include "job_step.h"

// Route flag of the SendJob reply: sender kind 5 (starter), receiver kind 4 (startd), code 88.
enum : unsigned int { QV_ROUTE_SENDJOB_REPLY = 0x54000058u };

class StarterStep : public Step {
public:
    StarterStep() {}
    ~StarterStep() override {}

    int verify_content() override;
    static Step* createStarterStep();
};

#endif
