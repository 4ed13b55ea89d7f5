// Platform library anchor; the services live in the other files of this folder.
namespace orvane_platform { int anchor = 0; }
