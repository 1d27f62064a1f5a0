/* A stand-in image: only its resources matter. */
int main(void) { return 0; }
