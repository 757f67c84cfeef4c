// Tyrolix: the wrapper binary some checkpointable steps run under. The wrapper does not
// exist in this build, so no step needs it and its branches never run.
#ifndef QV_STARTER_TYROLIX_H
#define QV_STARTER_TYROLIX_H

class Step;

class Tyrolix {
public:
    static bool FenwarpProcessingNeeded(Step*) { return false; }
};

#endif
