// The speaker program: brisel starts it to try a downloaded speaker model before it uses it, and
// to do each speaker separation's library work on a meeting's audio
// (brisel-core/src/engines/speaker_program.h).
#include "engines/speaker_program.h"

int main(int argc, char** argv) { return brisel_core::engines::speaker_program::run_program(argc, argv); }
