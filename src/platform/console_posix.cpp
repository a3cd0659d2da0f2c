namespace tessarock {

// Terminals here take UTF-8 as it is.
void prepareNativeConsole() {}

}  // namespace tessarock
