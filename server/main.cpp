// kavolind: wires the areas into the process lifecycle.

#include "core/lifecycle.h"

int main(int argc, char** argv) {
    kvl::Areas areas;
    return kvl::runServer(argc, argv, areas);
}
