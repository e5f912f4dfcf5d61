// Loads Qt Core and does nothing: the floor of the tool's start-up.
#include <QFile>

int main(int argc, char **)
{
    QFile unused; // a use of Qt Core, so that the library is loaded and bound
    return argc > 1000 ? int(unused.size()) : 0;
}
