// Shared main of the engine test programs: a QCoreApplication for QProcess, and the support
// flags settled as the program settles them.
#include "engine/support.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    parvela::settle_support();
    return RUN_ALL_TESTS();
}
