// A well-formed shared library that registers no plug-in: the host must report and skip
// it.
extern "C" int tree_noregplugin_marker() {
  return 1;
}
