// The commands that turn a rule base into a policy script.
#pragma once

// Generates the script of a rule-base file into the file of the same name
// with the text after the last dot replaced by "pf", and returns that name
// (a new string). Every failure ends the process with status 1.
char *load_gen(const char *file);

// "fw gen rule-base ...": prints the script of each rule base.
int main_fwgen(int argc, char **argv);
