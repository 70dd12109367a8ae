// Process entry of the host agent. For now it only announces which build is
// running; the window and the controller are started from here as they land.
#include <cstdio>

int main() {
  std::printf("[BUILD] version=dev commit=unknown built=%s\n", QV_PROJECT_VERSION);
  return 0;
}
