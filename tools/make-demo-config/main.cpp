// Writes the settings file of the demo program folder: two simulated terminals
// whose passwords are protected exactly as the program itself stores them.
//   make-demo-config CONFIG_PATH OUTPUT_DIR JSON_PORT XML_PORT PASSWORD
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "marendo/base/config.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: make-demo-config CONFIG_PATH OUTPUT_DIR JSON_PORT XML_PORT PASSWORD\n";
        return 2;
    }
    try {
        marendo::AppConfig config;
        config.output_dir = argv[2];

        marendo::Device front;
        front.name = "ประตูหน้า (JSON)";
        front.host = "127.0.0.1";
        front.port = std::stoll(argv[3]);
        front.username = "admin";
        front.password = argv[5];

        marendo::Device back = front;
        back.name = "ประตูหลัง (XML)";
        back.port = std::stoll(argv[4]);

        config.devices = {front, back};
        config.save(argv[1]);
    } catch (const std::exception& error) {
        std::cerr << "make-demo-config: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
