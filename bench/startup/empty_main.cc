// An empty program: built twice, linked like a program of the product and
// like the SQLite yardstick, to show what loading the libraries alone costs.
int main() { return 0; }
