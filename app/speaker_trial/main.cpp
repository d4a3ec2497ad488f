// The speaker-model trial program: brisel starts it to prove a downloaded speaker model before it
// loads the model itself (brisel-core/src/engines/speaker_model_trial.h).
#include "engines/speaker_model_trial.h"

int main(int argc, char** argv) { return brisel_core::engines::speaker_model_trial::run_program(argc, argv); }
