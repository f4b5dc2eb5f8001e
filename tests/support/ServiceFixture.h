#pragma once

#include "TestConfig.h"
#include "TestService.h"

#include <memory>

// A private configuration and a listening test service, made fresh for each
// test function (call up() from init(), down() from cleanup()).
struct ServiceFixture
{
    void up(const QStringList& configLines = {})
    {
        config = std::make_unique<TestConfig>(configLines);
        service = std::make_unique<TestService>();
        service->start();
    }
    void down()
    {
        service.reset();
        config.reset();
    }

    std::unique_ptr<TestConfig> config;
    std::unique_ptr<TestService> service;
};
