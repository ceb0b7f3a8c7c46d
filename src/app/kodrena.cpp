#include "app/kodrena.h"

namespace kodrena::app {

int main(const std::vector<std::string>&) { return 0; }

}  // namespace kodrena::app
