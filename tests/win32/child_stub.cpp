// child_stub CODE exits with CODE; child_stub wait sleeps until it is killed.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "wait") == 0) {
    std::this_thread::sleep_for(std::chrono::minutes(2));
    return 0;
  }
  return argc > 1 ? atoi(argv[1]) : 0;
}
