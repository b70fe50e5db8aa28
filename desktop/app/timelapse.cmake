# Further sources of this area: target_sources(lumivane_app PRIVATE ...).
target_sources(lumivane_app PRIVATE timelapse_commands.cpp)
