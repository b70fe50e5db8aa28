// A loadable library that is not a video module: it lacks the entry.

extern "C" __attribute__((visibility("default"))) int lumivane_not_a_video_module() { return 0; }
