// A start-up reference: a C++ program, built like vigilc, that exits at once.
int main() { return 0; }
