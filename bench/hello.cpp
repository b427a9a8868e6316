// Floor of the start-up figure: the smallest iostream program.
#include <iostream>

int main() {
    std::cout << "Hello, world!" << std::endl;
    return 0;
}
