/* Stand-ins for libsherpa-onnx-c-api.so that the loader must refuse: one of another release (which
   has every function, so only its version can give it away), and one of the right release that
   lacks a function Brisel calls. */

#ifdef STAND_IN_wrong_version
const char *SherpaOnnxGetVersionStr(void) { return "1.12.0"; }
const char *SherpaOnnxGetOnnxruntimeVersionStr(void) { return "1.23.2"; }
#else
const char *SherpaOnnxGetVersionStr(void) { return "2.0.3"; }
#endif
