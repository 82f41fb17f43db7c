/* The start-up baseline: a C program, linked statically, that exits at once. */
int main(void) { return 0; }
