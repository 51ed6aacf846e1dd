#include "commands/CommSource.h"

#include <utility>

namespace {

CommandCommFactory& installed_factory()
{
    static CommandCommFactory factory;
    return factory;
}

}  // namespace

std::unique_ptr<CZQComm> OpenCommandComm(STRUCT_ZQDEVICE_DESC& dev, bool& ok)
{
    ok = false;
    if (const CommandCommFactory& factory = installed_factory())
        return factory(dev, ok);
    return std::make_unique<CZQUsbComm>(dev, g_pLogObject, ok);
}

CommandCommFactory SetCommandCommFactory(CommandCommFactory factory)
{
    return std::exchange(installed_factory(), std::move(factory));
}
