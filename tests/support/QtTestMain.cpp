// Test main for areas whose objects need Qt's event delivery (queued signals, posted events): the
// application object exists on the main thread for the whole run.
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
