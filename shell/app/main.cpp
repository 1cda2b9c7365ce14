/*
 * Hands the whole process to run, which does not return.
 */
#include "shell/app/app.hpp"

int main(int argc, char** argv) { quorsel::shell::run(argc, argv); }
