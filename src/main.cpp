#include "worker/worker.h"

int main() { return tessarock::runWorker(tessarock::Limits{}); }
